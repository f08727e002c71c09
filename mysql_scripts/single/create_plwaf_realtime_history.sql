-- 本机每分钟资源历史
create table if not exists `plwaf_realtime_history` (
    `cpu` decimal(5,2) not null default 0 comment 'CPU使用率（百分比）',
    `mem` decimal(5,2) not null default 0 comment '内存使用率（百分比）',
    `qps` int unsigned not null default 0 comment '每秒请求数',
    `download` int unsigned not null default 0 comment '网站下行流量（字节）',
    `upload` int unsigned not null default 0 comment '网站上行流量（字节）',
    `create_time` int unsigned not null default 0 comment '分钟时间',
    primary key (`create_time`)
) charset=utf8mb4 comment '本机资源历史';

-- 本机每分钟磁盘历史
create table if not exists `plwaf_disk_realtime_history` (
    `mountpoint` varchar(64) not null default '' comment '挂载点',
    `read` bigint unsigned not null default 0 comment '读取速率（字节）',
    `write` bigint unsigned not null default 0 comment '写入速率（字节）',
    `used` bigint unsigned not null default 0 comment '已用空间（字节）',
    `create_time` int unsigned not null default 0 comment '分钟时间',
    primary key (`create_time`, `mountpoint`)
) charset=utf8mb4 comment '本机磁盘历史';
